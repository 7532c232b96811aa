#pragma once
// The Kerberos helper a build may supply for user-credential sign-in. The
// agent as composed has none (callers get a null helper), so requests that
// need one are refused. Main thread only.
#include "db/OngoingCommandIface.h"

#include <memory>
#include <string>

class NASSession;

class GSSAPIHelper {
public:
    // Told once, on the main thread, of the ticket or of the error text.
    class Callback {
    public:
        virtual void gssAPIResponse(const std::string& token, const std::string& error) = 0;

    protected:
        ~Callback() = default;
    };

    virtual ~GSSAPIHelper() = default;
    // False with error set when the principal cannot be named.
    virtual bool resolveServicePrincipal(const std::string& server, const std::string& service,
                                         const std::string& realm, std::string& principal, std::string& error) = 0;
    // The pending request (its abortCommand cancels the answer); the caller
    // owns it and the callback must outlive it.
    virtual std::unique_ptr<OngoingCommandIface> requestTicket(NASSession* session, const std::string& principal,
                                                               Callback* callback) = 0;
};
