#pragma once
// Feeds the after-class sheets of a window from the lesson controller: their state follows every
// change the controller announces, and their actions call it.
namespace pelmor {

class InsightSheetModel;
class LessonModel;

// `sheets` stops following when either object goes.
void bindInsightSheets(InsightSheetModel& sheets, LessonModel& model);

} // namespace pelmor
