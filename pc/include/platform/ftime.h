// ftime: the packed DOS file time and date, the time word first, then the
// date word. Shared by the DOS file services and the date routines.
#pragma once

struct ftime {
    unsigned ft_tsec : 5;   // seconds / 2
    unsigned ft_min : 6;
    unsigned ft_hour : 5;
    unsigned ft_day : 5;
    unsigned ft_month : 4;
    unsigned ft_year : 7;   // years since 1980
};
