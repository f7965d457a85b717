// QEMessageBox: the message box, one of the framework object's services switched on
// by number. Its operations come with the widgets and services that use it;
// until then the object only marks the service as switched on.
#pragma once

#include "platform/ns_object.h"

class QEMessageBox : public NSObject {};
