/*
 * Defines the database paths once for the modules that share them.
 */
#include "libcloudBackup/portal/ManagementConstants.h"

const std::string DB_STATUS_SUBSCRIBED_SERVICES = "/status/services/sla/subscribedServices";
const std::string DB_RE_AUTHENTICATION_MODE = "/config/cloudsync/reAuthenticationRequiredMode";
