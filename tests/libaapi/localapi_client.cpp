// One AAPI request over the local socket, for tests that run the client as
// another user (setpriv). Arguments: socket path, method number, URI and an
// optional body. Prints "status <n>" and the body. Exit 0 when answered, 2
// when the connect was refused, 3 when the server closed without answer.
#include "tests/support/AAPITestClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s socket method uri [body]\n", argv[0]);
        return 1;
    }
    AAPITestClient client;
    int err = client.connectTo(argv[1]);
    if (err != 0) {
        printf("connect %s\n", strerror(err));
        return 2;
    }
    AAPITestResponse response;
    if (!client.request(atoi(argv[2]), argv[3], argc > 4 ? argv[4] : "", response, nullptr, 10000)) {
        printf("closed\n");
        return 3;
    }
    printf("status %d\n%s", response.status, response.body.c_str());
    return 0;
}
