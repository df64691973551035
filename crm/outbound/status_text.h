#pragma once
// Texts that leave this Mac in a status report hold no local paths: Messages' error texts come
// as osascript prints them ("<script>:<start>:<end>: execution error: ..."), with our script's
// path in front, and may name files in the user's home folder.

#include <QString>

// `text` without the script location in front of an osascript error, with any path of our
// private temporary folders left out and the home folder written as "~".
QString withoutLocalPaths(const QString& text);
