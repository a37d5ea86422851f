/*
 * staging.h -- a new image is written into a temporary directory beside
 * its destination, under the destination's own name (so that the files a
 * container derives from that name, such as the numbered files of a split
 * raw series, are named as they will be), and moved into place only when
 * it is complete.  Until then nothing exists under the destination's name;
 * a failed or interrupted run removes the directory and everything in it.
 */
#ifndef DEDOVU_STAGING_H
#define DEDOVU_STAGING_H

#include <functional>
#include <string>
#include <vector>

namespace dedovu {

/* The name that follows name in a numbered series (image.000, image.001,
 * ... or image.aaa, image.aab, ...), or "" after the last. */
std::string next_in_series(const std::string &name);
/* name followed by the files of its series that exist (for a name that
 * can start one), in order; for the first file of an EWF image, the files
 * the library reads with it. */
std::vector<std::string> series_from(const std::string &name);

/* Whether the name is that of the first file of an EWF image (NAME.E01). */
bool names_ewf_image(const std::string &name);
/* The files that the library reads as part of the EWF image whose first
 * file is `first`, after it: NAME.E02 on to the first that is missing, then
 * NAME.EAA on to the first that is missing (the order libewf names them).
 * `present` says whether a name is there. */
std::vector<std::string> ewf_files_after(const std::string &first,
                                         const std::function<bool(const std::string &)> &present);

class staging {
  public:
    staging() = default;
    ~staging();
    staging(const staging &) = delete;
    staging &operator=(const staging &) = delete;

    /* Makes the temporary directory beside dest.  false with errno set. */
    bool create(const std::string &dest);
    /* An entry of the destination's directory as the user named it: with
     * the directory the destination's name gave, if any. */
    std::string shown(const std::string &entry) const
    {
        return named_dir_ ? dir_ + "/" + entry : entry;
    }
    /* Where the image is written, and the temporary directory. */
    const std::string &temp_name() const { return temp_name_; }
    const std::string &temp_dir() const { return temp_dir_; }
    /* Entries of the destination's directory that moving the new image
     * into place would replace: every entry of the new image that exists
     * there, and the files that would continue one of its numbered series
     * or EWF images (left in place they would be read as part of the
     * image). */
    std::vector<std::string> replaced() const;
    /* Moves the new image into place, its first-named entry (the
     * destination's own name) last.  The entries `replaced` names are
     * moved aside first and removed with the directory.  false with errno
     * set and the entry that failed in `failed`. */
    bool commit(std::string &failed);
    /* Removes the temporary directory with everything in it. */
    void discard();

  private:
    std::vector<std::string> new_entries() const;
    std::string dir_, base_, temp_dir_, temp_name_;
    bool named_dir_ = false;
};

} // namespace dedovu

#endif
