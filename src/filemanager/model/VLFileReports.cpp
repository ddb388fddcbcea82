/*
 * Turns the protocol's folder change and search hit reports into shared records whose files are
 * VLFile objects, in the order the report lists them.
 */
#include "filemanager/model/VLFileReports.h"

#include "protocol/ProtoRecords.h"

std::shared_ptr<VLFileDirChangeReport> VLFileDirChangeReport::fromProto(const ProtoFileDirChangeReport& report) {
  auto r = std::make_shared<VLFileDirChangeReport>();
  r->message_type = report.message_type;
  r->filechangetype = report.filechangetype;
  for (const auto& info : report.file_infos) {
    auto f = VLFile::makeShared(info);
    f->message_type = 550;
    // setPath, not a plain assignment to path: it also derives dirPath, which the selection key is
    // built from.
    f->setPath(info.path);
    r->file_infos.push_back(std::move(f));
  }
  return r;
}

std::shared_ptr<VLFileSearchResultReport> VLFileSearchResultReport::fromProto(const ProtoFileSearchResultReport& report) {
  auto r = std::make_shared<VLFileSearchResultReport>();
  r->task_id = report.task_id;
  for (const auto& info : report.result) {
    auto f = VLFile::makeShared(info);
    f->setPath(info.path);
    f->isSearch = true;
    r->result.push_back(std::move(f));
  }
  return r;
}
