/*
 * Builds the constant table of controls the layout has to provide: each row holds a panel, a
 * control ID, the kind of use and, where a constant exists, its spelling. The two macros serve the
 * table alone and are undefined after it. Other code gets the array and its row count through the
 * header.
 */
#include "state/control_map.h"

#include "state/shared_state.h"

// The # operator takes the constant's own spelling, so ID and name cannot drift apart: PANEL_STEP
// gives 13 and "PANEL_STEP".
#define SB_NAMED(panel, control, use)                                                              \
    RequiredControl {                                                                              \
        panel, #panel, control, #control, use                                                      \
    }
// Dimmed and enabled only: the IDs of the dimming groups that no constant names.
#define SB_DIMMED(control)                                                                         \
    RequiredControl {                                                                              \
        PANEL, "PANEL", control, nullptr, CONTROL_ANY                                              \
    }

// The bare numbers are the IDs in the groups of state/dimming.h that have no constant; 46 from
// there stands here as PANEL_QUERY. An ID added to a group needs a row here as well.
const RequiredControl kRequiredControls[] = {
    SB_NAMED(PANEL, PANEL_SETPOINT, CONTROL_INT_FIELD),
    SB_NAMED(PANEL, PANEL_AMP_ADDR, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_VOLT_ADDR, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_COMMAND, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_COM_PORT, CONTROL_INT_FIELD),
    SB_NAMED(PANEL, PANEL_FINAL, CONTROL_INT_FIELD),
    SB_NAMED(PANEL, PANEL_STEP, CONTROL_INT_FIELD),
    SB_NAMED(PANEL, PANEL_START, CONTROL_INT_FIELD),
    SB_NAMED(PANEL, PANEL_AUTORUN, CONTROL_SWITCH),
    SB_NAMED(PANEL, PANEL_AMP_RANGE, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_AMP_RES, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_VOLT_RES, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_VOLT_RANGE, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_RESPONSE, CONTROL_TEXT_SHOWN),
    SB_NAMED(PANEL, PANEL_ADC, CONTROL_DOUBLE),
    SB_NAMED(PANEL, PANEL_DAC, CONTROL_DOUBLE),
    SB_NAMED(PANEL, PANEL_CURRENT, CONTROL_DOUBLE),
    SB_NAMED(PANEL, PANEL_VOLTAGE, CONTROL_DOUBLE),
    SB_NAMED(PANEL, PANEL_RUN_LED, CONTROL_LED),
    SB_NAMED(PANEL, PANEL_AUTO_STEP, CONTROL_SWITCH),
    SB_NAMED(PANEL, PANEL_RETURN_TO_ZERO, CONTROL_SWITCH),
    SB_NAMED(PANEL, PANEL_COUNT, CONTROL_TEXT_FIELD),
    SB_NAMED(PANEL, PANEL_QUERY, CONTROL_ANY),
    SB_DIMMED(2),
    SB_DIMMED(3),
    SB_DIMMED(4),
    SB_DIMMED(5),
    SB_DIMMED(11),
    SB_DIMMED(16),
    SB_DIMMED(17),
    SB_DIMMED(18),
    SB_DIMMED(19),
    SB_DIMMED(20),
    SB_DIMMED(21),
    SB_DIMMED(22),
    SB_NAMED(CHARTS, CHARTS_CURRENT, CONTROL_CHART),
    SB_NAMED(CHARTS, CHARTS_VOLTAGE, CONTROL_CHART),
    SB_NAMED(CHARTS, CHARTS_ADC, CONTROL_CHART),
    SB_NAMED(CHARTS, CHARTS_XY_IV, CONTROL_XY_CHART),
    SB_NAMED(CHARTS, CHARTS_XY_CURRENT, CONTROL_XY_CHART),
    SB_NAMED(CHARTS, CHARTS_XY_VOLTAGE, CONTROL_XY_CHART),
};

#undef SB_NAMED
#undef SB_DIMMED

// Counted here because the header declares the array without a bound, where sizeof cannot work.
const std::size_t kRequiredControlsSize = sizeof(kRequiredControls) / sizeof(kRequiredControls[0]);
