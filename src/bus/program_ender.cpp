/*
 * Keeps one ender behind a mutex. end_program copies it out, runs it, flushes every C stream and
 * exits by _Exit, which skips atexit handlers and static destructors.
 */
#include "bus/program_ender.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarvo {

namespace {

std::mutex& ender_mutex() {
    static std::mutex m;
    return m;
}

ProgramEnder& installed() {
    // Never destroyed, so it can still be used while statics are torn down.
    static ProgramEnder* ender = new ProgramEnder;
    return *ender;
}

}  // namespace

void set_program_ender(ProgramEnder ender) {
    std::lock_guard lock(ender_mutex());
    installed() = std::move(ender);
}

void end_program(int status) {
    ProgramEnder ender;
    {
        std::lock_guard lock(ender_mutex());
        ender = installed();
    }
    // Called outside the lock, so the ender may install another.
    if (ender) ender(status);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tarvo
