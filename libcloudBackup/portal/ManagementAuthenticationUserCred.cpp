/*
 * Fetches a Kerberos token asynchronously and then puts it into requests. calcAuth must come
 * first: it resolves the principal and starts the ticket request. gssAPIResponse stores the token
 * and tells the callback, and from then on setAuthOnReq has a token to write.
 */
#include "libcloudBackup/portal/ManagementAuthenticationUserCred.h"

#include "common/Exception.h"
#include "db/DataSet.h"

#include <utility>

ManagementAuthenticationUserCred::ManagementAuthenticationUserCred(GSSAPIHelper* helper, std::string realm,
                                                                   std::string serverName, NASSession* session)
    : mHelper(helper),
      mCallback(nullptr),
      mRealm(std::move(realm)),
      mServiceName("kolp"),
      mServerName(std::move(serverName)),
      mSession(session) {}

ManagementAuthenticationUserCred::~ManagementAuthenticationUserCred() {
    // The request holds this object as its callback, so it must not answer after the destructor.
    if (mPending) mPending->abortCommand();
}

void ManagementAuthenticationUserCred::calcAuth(IManagementAuthenticationCallBack* callback) {
    mCallback = callback;
    if (!mHelper) throw Exception("No Kerberos helper");
    std::string principal;
    std::string error;
    if (!mHelper->resolveServicePrincipal(mServerName, mServiceName, mRealm, principal, error)) throw Exception(error);
    mPending = mHelper->requestTicket(mSession, principal, this);
}

void ManagementAuthenticationUserCred::gssAPIResponse(const std::string& token, const std::string& error) {
    // The request is over, so the destructor has nothing left to abort.
    mPending.reset();
    mToken = token;
    if (mCallback) mCallback->doneCalcAuth(error.empty(), error);
}

void ManagementAuthenticationUserCred::setAuthOnReq(DataSet& request) {
    request.setAttribute("authBLOB", DataSet(mToken.c_str()));
}
