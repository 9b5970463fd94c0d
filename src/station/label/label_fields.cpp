#include "label.h"

label_fields label_fields_for(const run_row& row, std::string_view order,
                              std::string_view base_url) {
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    label_fields fields;
    fields.serial = row.serial;
    fields.product_id = row.product_id;
    // Under an order the unit goes on into its main firmware: what came up there is the firmware
    // the unit leaves with, not its bootloader's answer.
    fields.version = row.app_version.empty() ? row.version : row.app_version;
    fields.order = order;
    fields.result = row.result;
    fields.date = row.finished_at.empty() ? row.started_at : row.finished_at;
    fields.url = std::string(base_url) + "/runs/" + row.id;
    return fields;
}
