/*
 * Turns crashes into a text dump followed by exit code 1. Install routes std::terminate, operator
 * new failure, SIGABRT, SIGINT and SIGTERM into WriteMiniDump and then _exit(1);
 * InstallFaultHandlers does the same for the hardware fault signals. The dump goes to a fixed-size
 * global path set beforehand by SetDumpDirectory. It is written with raw system calls and stack
 * buffers so it can run inside a signal handler. PrepareThread gives each thread that calls it an
 * alternate stack for the SA_ONSTACK handlers. Only the first failing thread writes, and a
 * five-second alarm bounds the dump.
 */
#include "service/host/CrashHandler.h"

#include <execinfo.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace {

// A fixed buffer, so the handler never allocates. It starts as a bare file name, which resolves
// against the working directory at crash time.
char g_dumpPath[4096] = "tarnwick.dmp";
// Set by the first thread to reach WriteMiniDump and never cleared.
std::atomic<bool> g_dumping{false};

// Small async-signal-safe writers: no allocation, no stdio.
void Put(int fd, const char* text)
{
    // Loops over partial writes and retries on EINTR; any other error, or a zero-byte write, drops
    // the rest silently.
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void PutHex(int fd, unsigned long long v)
{
    char buf[19];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 16; ++i)
        buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
    buf[18] = '\0';
    Put(fd, buf);
}

void PutDec(int fd, long long v)
{
    char buf[24];
    char* p = buf + sizeof(buf) - 1;
    *p = '\0';
    bool neg = v < 0;
    // Negating in unsigned arithmetic keeps the most negative long long in range; 24 bytes hold
    // its 19 digits, the sign and the terminator.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg)
        *--p = '-';
    Put(fd, p);
}

void PutField(int fd, const char* name, unsigned long long v)
{
    Put(fd, name);
    Put(fd, "=");
    PutHex(fd, v);
    Put(fd, "\n");
}

void InstallSignal(int sig, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_ONSTACK runs the handler on the thread's alternate stack when it has one. Without
    // SA_NODEFER, the same signal stays blocked while its handler runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// _exit ends the process without running atexit handlers or static destructors.
[[noreturn]] void Terminate()
{
    ::_exit(1);
}

void FatalTerminateHandler()
{
    CCrashHandler::OnFatalCall();
}

// The unwinder can block on a lock held by the thread that failed (malloc,
// the dynamic loader); the process must still end with 1.
void WatchdogExpired(int)
{
    ::_exit(1);
}

void ArmWatchdog()
{
    struct sigaction sa {};
    sa.sa_handler = WatchdogExpired;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    // SIGALRM is unblocked for this thread in case it was masked, and alarm(5) replaces any alarm
    // already pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::alarm(5);
}

// Stack words from the faulting stack pointer, read through the kernel so that
// an unmapped address ends the dump section instead of faulting again.
void PutStack(int fd, unsigned long long sp)
{
    Put(fd, "stack:\n");
    // Reads at most 64 words (512 bytes) upward from sp; the first unreadable word ends the
    // section.
    for (int i = 0; i < 64; ++i) {
        unsigned long long word = 0;
        struct iovec local {&word, sizeof(word)};
        struct iovec remote {reinterpret_cast<void*>(sp + 8ULL * i), sizeof(word)};
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(word)))
            break;
        PutHex(fd, sp + 8ULL * i);
        Put(fd, " ");
        PutHex(fd, word);
        Put(fd, "\n");
    }
}

} // namespace

void CCrashHandler::SetDumpDirectory(const char* directory)
{
    // Null or empty resets the path to the bare file name. A directory too long for the buffer
    // leaves the previous path unchanged. For example, "/var/tmp" gives "/var/tmp/" plus the fixed
    // file name.
    if (!directory || !*directory) {
        std::strcpy(g_dumpPath, "tarnwick.dmp");
        return;
    }
    size_t len = std::strlen(directory);
    const char* name = "/tarnwick.dmp";
    if (len + std::strlen(name) + 1 > sizeof(g_dumpPath))
        return;
    std::memcpy(g_dumpPath, directory, len);
    std::strcpy(g_dumpPath + len, name);
}

const char* CCrashHandler::DumpPath()
{
    return g_dumpPath;
}

void CCrashHandler::PrepareThread()
{
    // Large enough for the sanitizers' own frames too.
    const size_t size = 256 * 1024;
    // The mapping stays in place after return, because the kernel switches to it when a signal
    // arrives. If mmap fails, the thread gets no alternate stack.
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t st {};
    st.ss_sp = mem;
    st.ss_size = size;
    st.ss_flags = 0;
    ::sigaltstack(&st, nullptr);
}

void CCrashHandler::Install()
{
    // backtrace() loads its unwinder on first use; do it now, not in a handler.
    void* frames[2];
    ::backtrace(frames, 2);
    // Only the calling thread gets an alternate stack here; other threads need their own
    // PrepareThread call.
    PrepareThread();
    std::set_terminate(FatalTerminateHandler);
    std::set_new_handler(OnNewFailure);
    InstallSignal(SIGABRT, OnFatalSignal);
    InstallSignal(SIGINT, OnFatalSignal);
    InstallSignal(SIGTERM, OnFatalSignal);
}

void CCrashHandler::InstallFaultHandlers()
{
    InstallSignal(SIGFPE, OnFaultSignal);
    InstallSignal(SIGSEGV, OnFaultSignal);
    InstallSignal(SIGBUS, OnFaultSignal);
    InstallSignal(SIGILL, OnFatalSignal);
}

void CCrashHandler::OnFatalCall()
{
    WriteMiniDump(0, nullptr, nullptr);
    Terminate();
}

void CCrashHandler::OnNewFailure()
{
    WriteMiniDump(0, nullptr, nullptr);
    Terminate();
}

void CCrashHandler::OnFatalSignal(int sig, siginfo_t* info, void* context)
{
    WriteMiniDump(sig, info, context);
    Terminate();
}

void CCrashHandler::OnFaultSignal(int sig, siginfo_t* info, void* context)
{
    WriteMiniDump(sig, info, context);
    Terminate();
}

void CCrashHandler::WriteMiniDump(int sig, const siginfo_t* info, const void* context)
{
    // One dump per process: a second failing thread waits for the first to end it.
    if (g_dumping.exchange(true)) {
        // The losing thread never returns, so it cannot reach Terminate while the winner is still
        // writing.
        for (;;)
            ::pause();
    }
    // Armed before any I/O, so the five-second limit covers the whole dump.
    ArmWatchdog();
    // O_TRUNC replaces an earlier dump, and O_NOFOLLOW refuses a symbolic link as the final path
    // part. The creation mode applies only to a new file, so the following fchmod also narrows an
    // existing one. If open fails, the caller exits with no dump.
    int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    // A header line comes first, then key=value lines.
    Put(fd, "VELMORA-CRASH-DUMP 1\n");
    Put(fd, "pid=");
    PutDec(fd, ::getpid());
    Put(fd, "\ntid=");
    PutDec(fd, static_cast<long long>(::syscall(SYS_gettid)));
    Put(fd, "\nsignal=");
    PutDec(fd, sig);
    Put(fd, "\n");
    if (info) {
        Put(fd, "code=");
        PutDec(fd, info->si_code);
        Put(fd, "\n");
        PutField(fd, "address", reinterpret_cast<unsigned long long>(info->si_addr));
    }
#if defined(__x86_64__)
    // Registers and stack are dumped only on x86-64 and only with a signal context; the terminate
    // and new-handler paths pass none.
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        static const struct {
            const char* name;
            int index;
        } regs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                    {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                    {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                    {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
        for (const auto& r : regs)
            PutField(fd, r.name, static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]));
        PutStack(fd, static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RSP]));
    }
#endif
    Put(fd, "maps:\n");
    // Copies /proc/self/maps in 4 KB chunks, handling short writes, so the addresses above can be
    // matched to loaded modules.
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(maps, buf, sizeof(buf));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            ssize_t off = 0;
            while (off < r) {
                ssize_t w = ::write(fd, buf + off, static_cast<size_t>(r - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                off += w;
            }
        }
        ::close(maps);
    }
    // Last, since only this step can block (see the watchdog).
    Put(fd, "backtrace:\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    Put(fd, "end\n");
    ::close(fd);
}
