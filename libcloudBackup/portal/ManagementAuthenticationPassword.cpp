/*
 * Adds the password given at construction to a request body unchanged, up to any zero byte in it.
 */
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"

#include "db/DataSet.h"

#include <utility>

ManagementAuthenticationPassword::ManagementAuthenticationPassword(std::string password) : mPassword(std::move(password)) {}

void ManagementAuthenticationPassword::setAuthOnReq(DataSet& request) { request.setAttribute("password", DataSet(mPassword.c_str())); }
