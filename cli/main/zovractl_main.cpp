/*
 * Runs AppCli in an inner block, so it is destroyed before main returns the status.
 */
#include "cli/AppCli.h"
#include "cli/ClientLocale.h"

int main(int argc, char** argv) {
    useUtf8ForLocalNames();
    int status;
    {
        AppCli app(argc, argv);
        status = app.run();
    }
    return status;
}
