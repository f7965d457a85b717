// The seventeen subtitle format readers and their table. Each read operation
// takes (stream, zeroed work record, line-end mode) and answers the filled
// record, NULL at the end of the file, or QIV_SUB_ERR. They read lines with
// qiv_sub_read_line into a 4000-byte buffer and share the reader state of
// qiv_sub_reader.h. qiv_sub_formats.cpp holds the table and the readers up to
// PJS; qiv_sub_formats_ext.cpp the readers from MPSub on.
#pragma once

#include "qiv_sub/qiv_sub_reader.h"

subtitle_tag* qiv_sub_read_microdvd(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_subrip(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_subviewer(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_sami(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_vplayer(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_rt(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_ssa(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_pjs(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_mpsub(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_aqt(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_subviewer2(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_subrip09(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_jacosub(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_mpl2(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_transcript(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_lyrics(stream_tag* st, subtitle_tag* current, int32_t utf16);
subtitle_tag* qiv_sub_read_psb(stream_tag* st, subtitle_tag* current, int32_t utf16);
