/*
 * Ties callback names to functions for the layout loader: main registers this table before it
 * calls LoadPanel, so a callback that the layout names needs its row here by then.
 */
#include "app/callback_table.h"

#include "app/chart_panel.h"
#include "app/frame.h"
#include "links/connection.h"
#include "links/mcu_protocol.h"
#include "links/meter_console.h"
#include "logging/log_file.h"
#include "measurement/run_control.h"

// The name is made from the function's own identifier, so the two cannot differ, and renaming a
// function also changes the name the layout must use. The last slot stays null because panel
// callbacks use it.
#define SB_CONTROL(fn)                                                                             \
    CallbackBinding {                                                                              \
#fn, fn, nullptr                                                                           \
    }

const CallbackBinding kCallbackTable[] = {
    CallbackBinding{"panelCB", nullptr, panelCB},
    SB_CONTROL(btn_quit_call),
    SB_CONTROL(btn_clear_call),
    SB_CONTROL(ring_pps_call),
    SB_CONTROL(btn_open_call),
    SB_CONTROL(btn_close_call),
    SB_CONTROL(btn_write_call),
    SB_CONTROL(btn_sendM_call),
    SB_CONTROL(btn_sendV_call),
    SB_CONTROL(btn_sendC_call),
    SB_CONTROL(btn_readV_call),
    SB_CONTROL(btn_readC_call),
    SB_CONTROL(btn_meas_call),
    SB_CONTROL(btn_autorun_call),
    SB_CONTROL(chk_return_to_zero_call),
    SB_CONTROL(btn_log_call),
    SB_CONTROL(btn_stoplog_call),
    SB_CONTROL(txt_command_call),
    SB_CONTROL(btn_query_call),
};

#undef SB_CONTROL

const std::size_t kCallbackTableSize = sizeof(kCallbackTable) / sizeof(kCallbackTable[0]);
