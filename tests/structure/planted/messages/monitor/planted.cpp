// The monitor may use the platform, never the CRM link above it.
#include "messages/monitor/planted.h"
#include "crm/crm_client.h"
#include "platform/paths.h"
