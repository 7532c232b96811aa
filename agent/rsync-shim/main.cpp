/*
 * Hands the arguments to RsyncShim::run and exits with its code.
 */
#include "agent/rsync-shim/RsyncShim.h"

int main(int argc, char** argv) { return RsyncShim::run(std::vector<std::string>(argv + 1, argv + argc)); }
