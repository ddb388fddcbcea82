// The record tests share their helpers through support/RecordFiles.h.
