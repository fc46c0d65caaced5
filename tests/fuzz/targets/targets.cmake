# The fuzz targets (each <name>_fuzz.cpp here, its seeds in ../corpus/<name>/
# and, where the format has keywords, ../dict/<name>.dict), and the sources
# of src/ they link from. Read by this project and by tests/fuzz/CMakeLists.txt.
set(TARVO_FUZZ_TARGETS
  config_json library_json scene_json studio_json page_command site_reply range_header
  clip_http_request page_request show_request mp4_faststart mp4_read user_dirs amf0
  rtmp_chunk irc_line obs_message release_index archive_entry data_url)

set(TARVO_FUZZ_SOURCES
  base/base64.cpp base/json_read.cpp base/json_write.cpp base/sleeper.cpp base/utf8_text.cpp
  core/config.cpp core/log.cpp core/paths.cpp core/user_dirs.cpp core/autostart.cpp
  bus/notify.cpp bus/workers.cpp bus/work_gate.cpp bus/program_ender.cpp
  chat/irc_line.cpp chat/chat_lines.cpp chat/chat_state.cpp
  studio/scene.cpp studio/strict_json.cpp studio/layers.cpp studio/overlays.cpp studio/preview_slot.cpp
  studio/channel_info.cpp studio/live_overlay.cpp
  site/api_client.cpp site/site_failure.cpp site/site_address.cpp site/hub_events.cpp site/stream_control.cpp
  site/pairing.cpp site/schedule.cpp site/stream_access.cpp
  engine/faststart.cpp engine/clip_publish.cpp engine/game_detection.cpp engine/game_name.cpp engine/clip_naming.cpp
  library/library_json.cpp library/library.cpp library/clip_list.cpp library/clip_path.cpp library/clip_serve.cpp
  library/page_response.cpp library/trim.cpp library/clip_folders.cpp library/saved_clip_record.cpp
  live/amf0.cpp live/rtmp_wire.cpp
  obs/obs_auth.cpp obs/obs_connection.cpp obs/obs_loop.cpp obs/obs_status.cpp obs/obs_clip_check.cpp
  obs/obs_saved_service.cpp
  host/http_request.cpp host/percent_decode.cpp host/page_server.cpp host/clip_http_listener.cpp
  host/account_actions.cpp host/clip_access.cpp host/clip_pictures.cpp host/page_commands.cpp host/page_messages.cpp
  host/state_message.cpp host/find_clip.cpp host/open_folder.cpp
  app/show_listener.cpp app/updater.cpp
  platform/open_url.cpp platform/http_redirect.cpp
  platform/linux/file_replace.cpp platform/linux/file_bytes.cpp platform/linux/file_publish.cpp
  platform/linux/user_folders.cpp platform/linux/tcp_socket.cpp platform/linux/media_log.cpp
  platform/linux/ffmpeg_mp4_source.cpp platform/linux/ffmpeg_mp4_sink.cpp
  platform/linux/install_link.cpp platform/linux/child_process.cpp platform/linux/autostart.cpp
  platform/linux/desktop_entry.cpp platform/linux/single_instance.cpp platform/linux/tar_archive.cpp
  platform/linux/file_append.cpp platform/linux/ffmpeg_video_file.cpp platform/linux/file_reserve.cpp platform/linux/loopback_http_server.cpp platform/linux/ffmpeg_clip_picture.cpp
  platform/linux/jpeg_codec.cpp platform/linux/launch_uri.cpp platform/linux/curl_http_client.cpp platform/linux/file_read.cpp
  platform/linux/process_id.cpp platform/linux/game_store.cpp platform/linux/process_list.cpp
  platform/linux/window_list.cpp platform/linux/wine_exe.cpp platform/linux/x11_session.cpp)
