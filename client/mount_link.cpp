// mount_link: the session shared by the mount's pieces.
#include "client/mount_link.h"

#include <cctype>
#include <cstdio>
#include <syslog.h>
#include <utility>

#include "client/mount_paths.h"

namespace client::mount {

std::string upper(std::string s)
{
    // The cast keeps bytes above 127 from reaching toupper as negative values, for which its
    // behaviour is undefined.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string dos_date(time_t t)
{
    std::string d = date_from_time(t);
    // An odd last digit is at least 1, so lowering it needs no borrow: a date ending in 37 ends in
    // 36.
    if (d.size() == 14 && (d[13] - '0') % 2)
        --d[13];
    return d;
}

int Link::ready()
{
    if (before_)
        before_();
    if (reconnect_.down()) {
        Status st = reconnect_.restore_when_due(Reconnect::clock_ms());
        if (!st) {
            // Said once per outage: the flag stays set through further failed tries and is cleared
            // when the line is back.
            if (!std::exchange(told_down_, true))
                say(st.message + " (tried again while the mount is used)");
            return -EIO;
        }
        told_down_ = false;
        need_connect_ = false;
        say("the line is back: " + s_.line().describe());
        if (after_reconnect_)
            after_reconnect_();
        return 0;
    }
    if (!need_connect_)
        return 0;
    // The lowered count holds for this connect only and is put back before the result is checked,
    // so a failure keeps the session's setting too.
    int retries = s_.timing().retries;
    s_.timing().retries = 1;
    Status st = s_.connect();
    s_.timing().retries = retries;
    // need_connect_ stays set here, so the next command tries to connect again.
    if (!st)
        return -EIO;
    need_connect_ = false;
    return 0;
}

int Link::fail(const Status& st, int failed)
{
    if (line_trouble(st)) {
        need_connect_ = true;
        say(st.message);
    }
    return errno_for(st, failed);
}

// On standard error in the foreground; in the background (where that is
// gone) to the system log.
void Link::say(const std::string& text)
{
    if (foreground_)
        fprintf(stderr, "comdrive: %s\n", text.c_str());
    else
        syslog(LOG_WARNING, "%s", text.c_str());
}

bool Link::unchecked(const Status& st)
{
    if (line_trouble(st))
        return false;
    if (s_.first_unchecked())
        say("the server cannot check files; cached copies are compared by size and date only (" + st.message + ")");
    return true;
}

} // namespace client::mount
