/*
 * Finds a status code's text by scanning the table, else judges by sign.
 */
#include "platform/visa/visa_status.h"

const char* viStatusDescription(ViStatus status) {
    for (const auto& entry : kViStatusTexts) {
        if (entry.status == status)
            return entry.text;
    }
    return status < 0 ? "Unknown error status." : "Unknown completion status.";
}
