/*
 * Reads each requested file once into a process-wide map of reply lines and hands out references
 * into it. On a miss, getcachedfile has loadfile build the list with the Treadtext reader: a date
 * line from the file's change time, then ":- " plus each line of the file. clearfilecache drops
 * all entries.
 */
#include "core/vmotdcache.h"

#include <map>
#include <sys/stat.h>

#include "core/vlog.h"
#include "core/vreadtext.h"
#include "core/vtime.h"

namespace {

// Node-based, so references handed out stay valid while entries are added.
std::map<std::string, ttextlist> filecache;

ttextlist loadfile(const std::string& filename)
{
    ttextlist lines;
    Treadtext reader;
    if (!readtextopen(reader, filename) || readtexteof(reader)) return lines;
    struct stat st {};
    // A failed fstat dates the file at time 0.
    const std::time_t changed = ::fstat(reader.fd, &st) == 0 ? st.st_mtime : 0;
    lines.push_back(":- " + filedatetext(changed));
    while (!readtexteof(reader)) lines.push_back(":- " + readtextln(reader));
    if (const std::string problem = readtextproblem(reader); !problem.empty()) writelog(problem);
    return lines;
}

}  // namespace

const ttextlist& getcachedfile(const std::string& filename)
{
    auto found = filecache.find(filename);
    if (found != filecache.end()) return found->second;
    // A file that failed to open or was empty is stored too, so it is not read again before
    // clearfilecache.
    return filecache.emplace(filename, loadfile(filename)).first->second;
}

void clearfilecache() { filecache.clear(); }

std::string filedatetext(std::time_t filetime)
{
    const tlocaltime lt = splitlocaltime(filetime);
    std::string s = std::to_string(lt.year) + "-" + std::to_string(lt.month) + "-" + std::to_string(lt.day) + " " +
                    std::to_string(lt.hour) + ":";
    s.push_back(static_cast<char>('0' + lt.minute / 10));
    s.push_back(static_cast<char>('0' + lt.minute % 10));
    return s;
}
