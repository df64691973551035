#include "attachments/conversion_pool.h"

#include "attachments/media_tuning.h"

#include <algorithm>

namespace conversion_pool {

QThreadPool& pool() {
    static QThreadPool* const instance = [] {
        auto* p = new QThreadPool;  // lives for the process: queued conversions may outlast any owner
        p->setMaxThreadCount(std::max(1, MediaTuning::defaults().conversionThreads));
        return p;
    }();
    return *instance;
}

}  // namespace conversion_pool
