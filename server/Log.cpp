// SPDX-License-Identifier: MIT
#include "Log.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "StartThread.h"
#include "WriteAll.h"

namespace {

// What the queue holds while the output is blocked. The first line always
// fits, so a long line still goes out on an output that moves.
constexpr std::size_t kMaxQueuedLines = 10000;
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

// Lines from signal handlers wait in a ring of their own, which a handler
// fills without a lock; the queue takes them in order before any later line.
constexpr std::size_t kSignalSlots = 32;
std::atomic<const char*> signalSlots[kSignalSlots];
std::atomic<std::size_t> signalLinesPosted{0};
std::atomic<std::size_t> signalLinesTaken{0};
std::atomic<std::size_t> signalLinesLost{0};

std::string droppedLine(std::size_t count) {
    return "TCP: " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
           " dropped while the output was blocked\n";
}

// Writes all of line, one write as long as the system takes it whole. Only
// the writer thread writes, so a line that needs several cannot be torn. An
// output inherited in non-blocking mode is waited for until it takes more;
// a failure otherwise has nowhere left to be reported.
void writeOut(const std::string& line) { writeAll(STDOUT_FILENO, line, WhenFull::wait); }

class Logger {
public:
    Logger();

    void add(std::string line);
    void flush(std::chrono::milliseconds patience);
    void close();
    // Safe in a signal handler.
    void wake() { sem_post(&wakeUp); }
    bool hasWriter() const { return !direct; }

private:
    struct Entry {
        std::string line;
        std::size_t dropped;  // above 0: stands for this many lines lost here
    };

    static void* writerMain(void* logger);
    void writeLoop();
    // The caller holds mutex for these six.
    std::string popFront();
    void writeQueuedLines();
    void takeSignalLines();
    void enqueue(std::string line);
    void countDropped(std::size_t count);
    bool pending() const;

    std::mutex mutex;
    std::condition_variable progress;
    std::deque<Entry> queue;
    std::size_t queuedLines = 0;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool direct = false;  // no writer thread could be started
    bool closed = false;  // takes no more lines from threads
    unsigned long long linesOut = 0;
    sem_t wakeUp;
};

std::atomic<Logger*> runningLogger{nullptr};

// Never destroyed: workers and the interrupt may log while the process ends,
// and the writer may be blocked on the output then.
Logger& logger() {
    static Logger* const instance = [] {
        auto* created = new Logger();
        runningLogger = created;
        std::atexit([] { flushLog(); });
        return created;
    }();
    return *instance;
}

Logger::Logger() {
    sem_init(&wakeUp, 0, 0);
    // Signals are for the threads that wait for them; the writer never takes one.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    direct = !securesocket::startThread(writerMain, this, securesocket::kOwnStackSize,
                                        securesocket::ThreadEnd::detached);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void* Logger::writerMain(void* logger) {
    static_cast<Logger*>(logger)->writeLoop();
    return nullptr;
}

void Logger::add(std::string line) {
    if (direct) {
        // No writer thread: each caller writes, in turn, as it comes.
        std::lock_guard<std::mutex> lock(mutex);
        takeSignalLines();
        if (!closed) enqueue(std::move(line));
        writeQueuedLines();
        return;
    }
    bool writerIdle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A signal line that is still on its way has woken the writer already.
        writerIdle = queue.empty();
        takeSignalLines();
        if (closed) return;
        enqueue(std::move(line));
    }
    if (writerIdle) wake();
}

void Logger::writeLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        takeSignalLines();
        if (queue.empty()) {
            writing = false;
            progress.notify_all();
            lock.unlock();
            while (sem_wait(&wakeUp) != 0 && errno == EINTR) {
            }
            lock.lock();
            continue;
        }
        const std::string line = popFront();
        writing = true;
        lock.unlock();
        writeOut(line);
        lock.lock();
        ++linesOut;
        progress.notify_all();
    }
}

std::string Logger::popFront() {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    if (entry.dropped > 0) return droppedLine(entry.dropped);
    --queuedLines;
    queuedBytes -= entry.line.size();
    return std::move(entry.line);
}

void Logger::writeQueuedLines() {
    while (!queue.empty()) writeOut(popFront());
}

void Logger::takeSignalLines() {
    std::size_t taken = signalLinesTaken.load();
    while (taken < signalLinesPosted.load()) {
        // Empty while its handler is between claiming the slot and filling
        // it; that handler wakes the writer once it has.
        const char* text = signalSlots[taken % kSignalSlots].exchange(nullptr);
        if (!text) break;
        enqueue(std::string(text) + '\n');
        signalLinesTaken.store(++taken);
    }
    if (std::size_t lost = signalLinesLost.exchange(0)) countDropped(lost);
}

void Logger::enqueue(std::string line) {
    if (queuedLines > 0 && (queuedLines >= kMaxQueuedLines || queuedBytes + line.size() > kMaxQueuedBytes)) {
        countDropped(1);
        return;
    }
    ++queuedLines;
    queuedBytes += line.size();
    queue.push_back(Entry{std::move(line), 0});
}

void Logger::countDropped(std::size_t count) {
    if (!queue.empty() && queue.back().dropped > 0)
        queue.back().dropped += count;
    else
        queue.push_back(Entry{std::string(), count});
}

bool Logger::pending() const {
    return !queue.empty() || writing || signalLinesTaken.load() < signalLinesPosted.load();
}

void Logger::flush(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    takeSignalLines();
    if (direct) return writeQueuedLines();
    wake();
    while (pending()) {
        const unsigned long long before = linesOut;
        progress.wait_for(lock, patience, [&] { return linesOut != before || !pending(); });
        if (linesOut == before && pending()) return;
    }
}

void Logger::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
}

}  // namespace

void logLine(std::string text) {
    // Built whole first, outside every lock: one line, one write.
    text.push_back('\n');
    logger().add(std::move(text));
}

void logLineFromSignal(const char* text) {
    std::size_t slot = signalLinesPosted.load();
    bool claimed = false;
    while (!claimed && slot - signalLinesTaken.load() < kSignalSlots)
        claimed = signalLinesPosted.compare_exchange_weak(slot, slot + 1);
    if (claimed)
        signalSlots[slot % kSignalSlots].store(text);
    else
        ++signalLinesLost;
    if (Logger* running = runningLogger.load()) running->wake();
}

void flushLog(std::chrono::milliseconds patience) { logger().flush(patience); }

void closeLog() { logger().close(); }

bool logHasItsWriter() { return logger().hasWriter(); }
