// The record beside each copy of the stand-in: which plug-in it stands in for and how that plug-in looked
// when the copy was made, so that a host's scan reads the identity without starting a server.
#ifndef ZUVST_STANDIN_RECORD_H
#define ZUVST_STANDIN_RECORD_H

#include <zuvst/interfaces.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zuvst::standin {

// The record of the copy NAME.so is NAME.so.zuvst, JSON.
constexpr const char* kRecordSuffix = ".zuvst";

struct Record {
    std::string target;      // the real plug-in's path
    int32_t subPlugin = 0;   // the unique ID asked of a shell, else 0
    uint64_t targetSize = 0; // the target file when the record was made: a changed file is seen
    int64_t targetMtimeNs = 0;
    std::string name, vendor, product; // UTF-8
    ZUVSTEFFECTINFO info {};
    int32_t category = 0;
    int32_t vstVersion = 2400;
    bool shared = false; // the stand-ins of one host share one server
    // A shell's plug-ins (unique ID, name), as the probe found them; not written: each gets a stand-in and a
    // record of its own, naming its ID.
    std::vector<std::pair<int32_t, std::string>> shellPlugins;
};

// False with the reason in words when the file is missing or not a record of ours.
bool ReadRecord(const std::string& path, Record* record, std::string* why);
std::string RecordText(const Record& record);
// The identity of the plug-in at record->target, asked of a private server of its own (the probe may crash
// that server, not the caller). On failure the reason in words, with the status.
bool ProbeTarget(Record* record, std::string* why);
// Whether the target still exists and is the file the record was made from; why says otherwise.
bool TargetUnchanged(const Record& record, std::string* why);

} // namespace zuvst::standin

#endif
