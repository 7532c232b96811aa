/*
 * Writes the secret as it was given, because generateAuthenticationMethod has already turned it
 * into clear text through Password.
 */
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"

#include "db/DataSet.h"

#include <utility>

ManagementAuthenticationSharedSecret::ManagementAuthenticationSharedSecret(std::string sharedSecret) : mSharedSecret(std::move(sharedSecret)) {}

void ManagementAuthenticationSharedSecret::setAuthOnReq(DataSet& request) { request.setAttribute("sharedSecret", DataSet(mSharedSecret.c_str())); }
