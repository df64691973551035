// The CRM link may use the monitor below it.
#include "messages/monitor/planted.h"
