/*
 * Lets methods that need no preparation answer within calcAuth() itself.
 */
#include "libcloudBackup/portal/IManagementAuthentication.h"

void IManagementAuthentication::calcAuth(IManagementAuthenticationCallBack* callback) { callback->doneCalcAuth(true, ""); }
