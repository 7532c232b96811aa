/*
 * Adds the code given at construction to a request body as plain text, ending at the first zero
 * byte, if any.
 */
#include "libcloudBackup/portal/ManagementAuthenticationActivationCode.h"

#include "db/DataSet.h"

#include <utility>

ManagementAuthenticationActivationCode::ManagementAuthenticationActivationCode(std::string activationCode) : mActivationCode(std::move(activationCode)) {}

void ManagementAuthenticationActivationCode::setAuthOnReq(DataSet& request) { request.setAttribute("ssoActivationCode", DataSet(mActivationCode.c_str())); }
