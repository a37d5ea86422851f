/*
 * staging.cpp -- the temporary directory a new image is written in, and
 * the moves that put the finished image in place.
 */
#include "staging.h"

#include <zeblib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dedovu {

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone; its name is taken
// all the same.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// True only for a name that can begin a numbered or lettered series: "disk.001" does, "disk.002"
// doesn't.
bool starts_series(const std::string &name)
{
    if (name.size() < 4 || name[name.size() - 4] != '.')
        return false;
    const std::string ext = name.substr(name.size() - 3);
    return ext == "000" || ext == "001" || ext == "aaa";
}

} // namespace

// Counts up the last three characters like an odometer: "disk.009" gives "disk.010", "disk.aaz"
// gives "disk.aba". The last character decides between digits and lower-case letters. An empty
// result means the series ends here, and the loops of the callers rely on it to stop.
std::string next_in_series(const std::string &name)
{
    if (name.size() < 3)
        return "";
    std::string n = name;
    char &c1 = n[n.size() - 3], &c2 = n[n.size() - 2], &c3 = n[n.size() - 1];
    if (c3 >= '0' && c3 <= '9') {
        if (c3 < '9') {
            c3++;
        } else if (c2 < '9') {
            c3 = '0';
            c2++;
        } else if (c1 < '9') {
            c3 = c2 = '0';
            c1++;
        } else {
            return "";
        }
        return n;
    }
    if (c3 >= 'a' && c3 <= 'z') {
        if (c3 < 'z') {
            c3++;
        } else if (c2 < 'z') {
            c3 = 'a';
            c2++;
        } else {
            // The first letter is never advanced, so a lettered series ends at "azz".
            return "";
        }
        return n;
    }
    return "";
}

bool names_ewf_image(const std::string &name) { return zb_has_suffix(name, ".E01"); }

// Lists the files that follow the first one, which is itself left out. The caller's present
// decides what counts as there, so series_from can ask the disk alone while replaced also counts
// files not yet moved.
std::vector<std::string> ewf_files_after(const std::string &first,
                                         const std::function<bool(const std::string &)> &present)
{
    std::vector<std::string> out;
    if (!names_ewf_image(first))
        return out;
    const std::string stem = first.substr(0, first.size() - 3);
    for (int j = 2; j <= 99; j++) {
        const char digits[3] = {static_cast<char>('0' + j / 10), static_cast<char>('0' + j % 10),
                                0};
        const std::string n = stem + "E" + digits;
        // Ends only the numbered run; the lettered names below are still tried after a gap here.
        if (!present(n))
            break;
        out.push_back(n);
    }
    /* EAA to ZZZ, then AAA. */
    for (int k = 2704; k <= 17576; k++) {
        // k is the name read as a base-26 number: 2704 is 4 * 676, hence "EAA", and 17576 is 26
        // cubed, which the remainder on the first letter wraps round to "AAA".
        const char letters[4] = {static_cast<char>('A' + (k / 676) % 26),
                                 static_cast<char>('A' + (k / 26) % 26),
                                 static_cast<char>('A' + k % 26), 0};
        const std::string n = stem + letters;
        if (!present(n))
            break;
        out.push_back(n);
    }
    return out;
}

// The given name always comes first, whether it exists or not; the rest is added up to the first
// gap.
std::vector<std::string> series_from(const std::string &name)
{
    std::vector<std::string> names = {name};
    if (names_ewf_image(name)) {
        for (const std::string &n : ewf_files_after(name, exists))
            names.push_back(n);
        return names;
    }
    if (!starts_series(name))
        return names;
    for (std::string n = next_in_series(name); !n.empty() && exists(n); n = next_in_series(n))
        names.push_back(n);
    return names;
}

staging::~staging() { discard(); }

// Splits the destination into directory and name, then makes the temporary directory beside it, so
// commit can rename within one directory tree instead of copying. "/a/b/" gives "/a" and "b";
// "disk.raw" gives "." and "disk.raw".
bool staging::create(const std::string &dest)
{
    std::string d = dest;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    const size_t slash = d.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : d.substr(0, slash));
    base_ = slash == std::string::npos ? d : d.substr(slash + 1);
    named_dir_ = slash != std::string::npos;
    // Also catches an empty destination and "/", which leave no name to write under.
    if (base_.empty() || base_ == "." || base_ == "..") {
        errno = EINVAL;
        return false;
    }
    std::string pattern = dir_ + "/.dedovu-" + base_ + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy ending in a zero byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return false;
    temp_dir_ = buf.data();
    temp_name_ = temp_dir_ + "/" + base_;
    return true;
}

// Sorted, because replaced looks names up by binary search. The ".old-" names are files commit has
// set aside, not part of the new image.
std::vector<std::string> staging::new_entries() const
{
    std::vector<std::string> names;
    if (DIR *d = opendir(temp_dir_.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n.rfind(".old-", 0) != 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Besides files of the same name, this finds leftovers of a longer old image that would be read as
// a continuation of the new one. With new files .001 and .002 over an old .001 to .004, all four
// old names are returned.
std::vector<std::string> staging::replaced() const
{
    const std::vector<std::string> entries = new_entries();
    std::vector<std::string> out;
    const auto is_new = [&entries](const std::string &n) {
        return std::binary_search(entries.begin(), entries.end(), n);
    };
    for (const std::string &e : entries) {
        if (exists(dir_ + "/" + e))
            out.push_back(e);
        /* The files of an EWF image are read up to the first name missing
         * from each of its two sequences. */
        if (names_ewf_image(e)) {
            // New names count as present so that the walk passes over them and reaches old files
            // behind them.
            for (const std::string &n : ewf_files_after(e, [&](const std::string &n) {
                     return is_new(n) || exists(dir_ + "/" + n);
                 }))
                if (!is_new(n))
                    out.push_back(n);
            continue;
        }
        if (!starts_series(e))
            continue;
        // Skips to the last new file of the series; old files matter only where they follow it
        // without a gap.
        std::string last = e;
        while (std::binary_search(entries.begin(), entries.end(), next_in_series(last)))
            last = next_in_series(last);
        for (std::string n = next_in_series(last); !n.empty() && exists(dir_ + "/" + n);
             n = next_in_series(n))
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    // One name can be found twice, as a clash and as a continuation, and commit can move it only
    // once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Sets the old files aside, moves the new ones in, then deletes the temporary directory with the
// old files in it. On failure that directory stays until discard or the destructor.
bool staging::commit(std::string &failed)
{
    /* Every move is undone when a later one fails, so that a failure leaves
     * the destination's directory as it was. */
    std::vector<std::pair<std::string, std::string>> done;
    // Runs backwards so that new files leave their places before old ones return to them, and
    // keeps errno of the move that failed for the caller.
    auto undo = [&done]() {
        const int saved = errno;
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            rename(it->second.c_str(), it->first.c_str());
        errno = saved;
    };
    auto move = [&](const std::string &from, const std::string &to, const std::string &shown) {
        if (rename(from.c_str(), to.c_str()) != 0) {
            failed = shown;
            undo();
            return false;
        }
        done.emplace_back(from, to);
        return true;
    };
    for (const std::string &r : replaced())
        if (!move(dir_ + "/" + r, temp_dir_ + "/.old-" + r, shown(r)))
            return false;
    std::vector<std::string> entries = new_entries();
    /* The destination's own name last: the image appears under it only
     * once the rest is there. */
    std::stable_partition(entries.begin(), entries.end(),
                          [this](const std::string &e) { return e != base_; });
    for (const std::string &e : entries)
        if (!move(temp_dir_ + "/" + e, dir_ + "/" + e, shown(e)))
            return false;
    discard();
    return true;
}

// Forgets the directory once it is removed, so the destructor does nothing after a commit. Errors
// go to ec and are ignored, since this also runs in the destructor.
void staging::discard()
{
    if (temp_dir_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
}

} // namespace dedovu
