#include "jixshared/util/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "jixshared/util/error.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define JIX_FIBER_ASAN 1
#endif

// The C++ runtime keeps the exceptions being handled, and the count of those in flight, per thread. A fiber that
// suspends inside a catch block or while unwinding takes its own with it, so that another fiber's exceptions on the
// same thread cannot interleave with them.
namespace __cxxabiv1 {
struct __cxa_eh_globals;
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept;
}  // namespace __cxxabiv1

// Switching stacks. jix_fiber_switch saves the registers a call must preserve on the current stack, stores the stack
// pointer in *from and continues the context saved at `to` (the C library's swapcontext would also save and restore
// the signal mask, a system call each way). A new stack starts in jix_fiber_start, which calls r13(r12).
#if !defined(__x86_64__)
#error "fibers switch stacks with x86-64 code"
#endif
extern "C" void jix_fiber_switch(void** from, void* to);
extern "C" void jix_fiber_start();
asm(R"(
    .text
    .globl jix_fiber_switch
    .type jix_fiber_switch, @function
jix_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size jix_fiber_switch, .-jix_fiber_switch

    .globl jix_fiber_start
    .type jix_fiber_start, @function
jix_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size jix_fiber_start, .-jix_fiber_start
    .section .note.GNU-stack, "", @progbits
    .text
)");

namespace jix {
namespace {

struct EhGlobals {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};

EhGlobals& thread_eh_globals() noexcept {
    return *reinterpret_cast<EhGlobals*>(__cxxabiv1::__cxa_get_globals());
}

constexpr std::size_t STACK_BYTES = std::size_t{8} << 20;
constexpr std::size_t STACKS_KEPT_PER_THREAD = 16;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Stacks are mapped with an inaccessible page below them, so an overflow faults instead of writing over other
// memory; a thread keeps a few for its next fibers, as mapping costs system calls and page faults.
struct Stack {
    void* base = nullptr;  // the guard page
    std::size_t size = 0;  // without the guard page
    void* bottom() const noexcept { return static_cast<char*>(base) + page_size(); }
};

Stack map_stack() {
    const std::size_t guard = page_size();
    void* base = ::mmap(nullptr, STACK_BYTES + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw Error("Could not map a fiber stack");
    if (::mprotect(base, guard, PROT_NONE) != 0) {
        ::munmap(base, STACK_BYTES + guard);
        throw Error("Could not protect a fiber stack's guard page");
    }
    return Stack{base, STACK_BYTES};
}

void unmap_stack(const Stack& stack) noexcept {
    ::munmap(stack.base, stack.size + page_size());
}

struct StackCache {
    std::vector<Stack> free;
    ~StackCache() {
        for (const Stack& s : free) unmap_stack(s);
    }
};
thread_local StackCache stack_cache;

Stack take_stack() {
    if (stack_cache.free.empty()) return map_stack();
    Stack stack = stack_cache.free.back();
    stack_cache.free.pop_back();
#ifdef JIX_FIBER_ASAN
    // The frames the last fiber left on it (it never returns from its first one) are still marked as such.
    __asan_unpoison_memory_region(stack.bottom(), stack.size);
#endif
    return stack;
}

void give_back_stack(const Stack& stack) noexcept {
    if (stack_cache.free.size() < STACKS_KEPT_PER_THREAD) {
        stack_cache.free.push_back(stack);
    } else {
        unmap_stack(stack);
    }
}

thread_local Fiber* running = nullptr;

}  // namespace

struct Fiber::Context {
    void* fiber_sp = nullptr;
    void* caller_sp = nullptr;
    Stack stack;
    EhGlobals eh;
    EhGlobals caller_eh;
#ifdef JIX_FIBER_ASAN
    void* fake_stack = nullptr;
    void* caller_fake_stack = nullptr;
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

Fiber::Fiber(Loop& loop, std::function<void()> body) : loop_(loop), body_(std::move(body)), context_(new Context) {
    try {
        context_->stack = take_stack();
    } catch (...) {
        delete context_;
        throw;
    }
    // The new stack as jix_fiber_switch leaves one, returning into jix_fiber_start with the stack aligned for its
    // call: control words, r15, r14, r13 (entry), r12 (this), rbx, rbp, then the return address.
    auto* top = static_cast<std::uint64_t*>(
        static_cast<void*>(static_cast<char*>(context_->stack.bottom()) + context_->stack.size));
    std::uint64_t* sp = top - 3 - 7;
    const std::uint64_t mxcsr = 0x1f80;  // the default: every exception masked, round to nearest
    const std::uint64_t x87_control = 0x037f;
    sp[0] = mxcsr | (x87_control << 32);
    sp[1] = 0;                                               // r15
    sp[2] = 0;                                               // r14
    sp[3] = reinterpret_cast<std::uint64_t>(&Fiber::entry);  // r13
    sp[4] = reinterpret_cast<std::uint64_t>(this);           // r12
    sp[5] = 0;                                               // rbx
    sp[6] = 0;                                               // rbp
    sp[7] = reinterpret_cast<std::uint64_t>(&jix_fiber_start);
    context_->fiber_sp = sp;
}

Fiber::~Fiber() {
    // A fiber that never finished leaves its stack's frames unwound; the loop only destroys finished ones.
    give_back_stack(context_->stack);
    delete context_;
}

Fiber* Fiber::current() noexcept {
    return running;
}

void Fiber::resume() {
    if (running != nullptr) throw Error("A fiber can only be resumed from outside any fiber");
    Context& c = *context_;
    running = this;
    EhGlobals& eh = thread_eh_globals();
    c.caller_eh = eh;
    eh = c.eh;
#ifdef JIX_FIBER_ASAN
    __sanitizer_start_switch_fiber(&c.caller_fake_stack, c.stack.bottom(), c.stack.size);
#endif
    jix_fiber_switch(&c.caller_sp, c.fiber_sp);
#ifdef JIX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(c.caller_fake_stack, nullptr, nullptr);
#endif
    c.eh = eh;
    eh = c.caller_eh;
    running = nullptr;
}

void Fiber::suspend() {
    Context& c = *context_;
#ifdef JIX_FIBER_ASAN
    // A finished fiber's fake frames are released: nothing will come back to them.
    __sanitizer_start_switch_fiber(finished_ ? nullptr : &c.fake_stack, c.caller_bottom, c.caller_size);
#endif
    jix_fiber_switch(&c.fiber_sp, c.caller_sp);
#ifdef JIX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(c.fake_stack, &c.caller_bottom, &c.caller_size);
#endif
}

void Fiber::entry(Fiber* self) noexcept {
#ifdef JIX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &self->context_->caller_bottom, &self->context_->caller_size);
#endif
    try {
        self->body_();
    } catch (...) {
        self->failure_ = std::current_exception();
    }
    self->body_ = nullptr;
    self->finished_ = true;
    self->suspend();
    // Never resumed again.
    std::terminate();
}

bool wait_socket(int fd, bool write, SocketWatch& watch, std::chrono::steady_clock::time_point deadline) {
    if (Fiber* fiber = Fiber::current()) return fiber->loop().wait_socket(*fiber, fd, write, watch, deadline);
    return poll_socket(fd, write, deadline);
}

bool poll_socket(int fd, bool write, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left, 1'000'000));
        }
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the caller's next read or write reports the fault
    }
}

void run_blocking(const std::function<void()>& work) {
    Fiber* fiber = Fiber::current();
    if (fiber == nullptr) {
        work();
        return;
    }
    std::exception_ptr failure;
    fiber->loop().run_elsewhere(*fiber, [&work, &failure] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void sleep_for(std::chrono::milliseconds delay) {
    if (Fiber* fiber = Fiber::current()) {
        fiber->loop().sleep(*fiber, delay);
        return;
    }
    std::this_thread::sleep_for(delay);
}

}  // namespace jix
