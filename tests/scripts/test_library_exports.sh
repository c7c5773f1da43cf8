#!/usr/bin/env bash
# The shared container library exports its public functions by their C
# names, so that programs in any language can call them.
set -u
lib="$CORVENA_BUILD/libcorvena.so"
[ -f "$lib" ] || { echo "no $lib"; exit 1; }
command -v nm >/dev/null || { echo "needs nm"; exit 77; }
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }')
missing=0
for name in mp4_process mp4_open mp4_close mp4_split mp4_split_options_init mp4_split_options_exit \
    mp4_split_options_set starts_with ends_with atoi64 get_filesize \
    bucket_init bucket_init_memory bucket_init_file bucket_insert_tail bucket_insert_head bucket_remove \
    bucket_exit buckets_exit read_8 read_16 read_24 read_32 read_64 read_n write_8 write_16 write_24 \
    write_32 write_64 write_n mp4_atom_read_header mp4_atom_write_header read_box remove_path mp4_log_trace \
    mem_range_init_read mem_range_init_write mem_range_map mem_range_exit \
    moov_read moof_read mfra_read atom_reader moov_build_index moov_write moof_write mfra_write atom_writer \
    output_mp4 moov_get_track trak_bitrate stsd_copy sample_entry_assign sample_entry_get_adts \
    mvhd_copy tkhd_copy mdhd_copy hdlr_copy vmhd_copy smhd_copy dinf_copy dref_copy tfra_add mfra_get_track \
    stts_get_sample stts_get_time stts_get_duration stts_get_samples ctts_get_samples \
    stss_get_nearest_keyframe stbl_get_nearest_keyframe moov_time_to_trak_time trak_time_to_moov_time \
    moov_init moov_exit trak_init trak_exit mvex_exit mp4_cache_set_budget \
    mp4_process_source mp4_open_fd mem_range_init_read_fd mp4_dup_regular_file; do
  if ! grep -qx "$name" <<<"$exported"; then
    echo "not exported: $name"
    missing=1
  fi
done
# C linkage: no mangled names among the library's own public functions.
if grep -q '^_Z.*mp4_process' <<<"$exported"; then
  echo "mp4_process is exported with a C++ name"
  missing=1
fi
[ $missing -eq 0 ] && echo "all public functions exported by name"
exit $missing
