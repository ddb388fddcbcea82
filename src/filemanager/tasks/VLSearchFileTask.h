#pragma once
// Searches a phone folder for a keyword; the phone sends the hits in batches, then one end.

#include "filemanager/model/VLFileReports.h"
#include "filemanager/tasks/VLPhoneDrivenTask.h"

class VLSearchFileTask : public VLPhoneDrivenTask {
 public:
  std::string path;
  std::string keyword;
  int action = 0;

  VLSearchFileTask();
  ~VLSearchFileTask() override;

  void receivedProgressReport(const platform::Notification& n);
  void receivedFinishReport(const platform::Notification& n);
  void searchCancel();
  void taskDidCancelled() override;

 protected:
  void main() override;
  VLFileTaskResult resultForEndStatus(int32_t statusCode) const override;
  void didDeliverEndReport() override;

 private:
  platform::ObserverToken resultObserver_, finishObserver_;
  std::atomic<bool> sent_{false};
};
