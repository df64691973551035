#include "attachments/attachment_tuning.h"

const AttachmentTuning& AttachmentTuning::defaults() {
    static const AttachmentTuning tuning;
    return tuning;
}
