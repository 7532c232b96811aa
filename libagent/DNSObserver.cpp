/*
 * Polls the resolver configuration and reports up to two name servers to the receiver, each pass
 * choosing the delay until the next.
 */
#include "libagent/DNSObserver.h"

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "libagent/ServiceDispatcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

DNSObserver::DNSObserver(Receiver* receiver, std::string path)
    : mReceiver(receiver), mPath(std::move(path)) {
    setInterval(RETRY_OPEN_INTERVAL);
    // The receiver gets its first report from inside this constructor, so it must be ready by
    // then.
    IdleHandler();
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

void DNSObserver::IdleHandler() {
    FILE* file = FSUtils::openFile(mPath, "r", false);
    if (!file) {
        DlogFunc(DLOG_ERROR, "Failed opening %s (%s)", mPath.c_str(), strerror(errno));
        setInterval(RETRY_OPEN_INTERVAL);
        // Nothing is reported here, so the receiver keeps the servers it last heard of.
        return;
    }
    IPAddress servers[2];
    int found = 0;
    char line[1024];
    while (found < 2 && fgets(line, sizeof line, file)) {
        line[strcspn(line, "\n")] = '\0';
        std::vector<std::string> words;
        StringUtils::tokenize(line, words, " \t");
        if (words.size() < 2 || words[0] != "nameserver") continue;
        // Family 0: IPv4 first, then IPv6, so IPv6-only hosts keep resolving.
        IPAddress address(words[1].c_str(), 0);
        if (address.isValid()) servers[found++] = address;
    }
    if (fclose(file) != 0)
        DlogFunc(DLOG_WARNING, "Closing %s failed (%s)", mPath.c_str(), strerror(errno));
    setInterval(found ? SERVER_INTERVAL : NO_SERVER_INTERVAL);
    // Reported even when none was found: with one server the second address stays
    // default-constructed, with none both do.
    mReceiver->updateDnsStatus(servers[0], servers[1]);
}
