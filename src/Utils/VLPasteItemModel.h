#pragma once
// One item to paste: a path and whether it is a folder. The copy and add tasks read these.

#include <string>

class VLPasteItemModel {
 public:
  VLPasteItemModel() = default;
  VLPasteItemModel(std::string filePath, bool dir) : filePath_(std::move(filePath)), dir_(dir) {}

  const std::string& filePath() const { return filePath_; }
  void setFilePath(std::string filePath) { filePath_ = std::move(filePath); }
  bool isDir() const { return dir_; }
  void setDir(bool dir) { dir_ = dir; }

 private:
  std::string filePath_;
  bool dir_ = false;
};
