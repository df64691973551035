#pragma once
// A point in time after which a conversion gives up. The media code hands it to the libraries'
// blocking input and output as their interrupt check, so a stalled read or write ends too.

#include <chrono>

namespace media {

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : m_end(std::chrono::steady_clock::now() + limit) {}
    bool expired() const { return std::chrono::steady_clock::now() >= m_end; }
    std::chrono::steady_clock::time_point end() const { return m_end; }

private:
    std::chrono::steady_clock::time_point m_end;
};

}  // namespace media
