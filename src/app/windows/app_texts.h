#pragma once
// Texts the app's windows share.
#include <QString>

namespace pelmor::AppTexts {

// What goes to the language-model service when a key is set: in the consent sheet and in Settings.
inline const QString uploadDisclosure = QStringLiteral(
    "填了 Key 后，每段课的英文字幕和中文翻译会发给 Anthropic（Claude）整理成卡片，下课后整节文字会再发一次生成总结和复习题；"
    "原声、PDF、你的标注不会上传。");

} // namespace pelmor::AppTexts
