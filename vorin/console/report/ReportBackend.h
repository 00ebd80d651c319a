// Where a reporter sends its result rows: the console, a file or a database.
#pragma once

#include "vorin/util/Params.h"
#include "vorin/util/Registry.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT ReportBackend : public Object {
  public:
    // The next back end of the reporter's list; not owned.
    ReportBackend* nextBackend = nullptr;

    // Emits one result row: names with their values, in the row's order.
    virtual void flush(const OrderedParams& result) = 0;
};

}  // namespace vorin
