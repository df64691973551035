#include "attachments/media_tuning.h"

const MediaTuning& MediaTuning::defaults() {
    static const MediaTuning tuning;
    return tuning;
}
