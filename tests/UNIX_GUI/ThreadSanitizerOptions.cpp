// Qt starts a process (QProcess) with a clone system call that
// ThreadSanitizer does not see, so until exec the child runs the runtime as
// if it were the parent. With the deadlock detector on, the child's first
// sigaction records a stack under a spin lock that another thread may have
// held at the clone, and spins there for good: the program never starts.
// The tray's lock order is left to the tests of the libraries it uses.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif
