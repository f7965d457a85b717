// The events of the detecting browser (23 to 26) and of cloud play (27 to 35).
#include "statistics/FZReportEventTables.h"

namespace FZReportEventTables {

void installWebVodEvents() {}

}  // namespace FZReportEventTables
