# The test programs the sanitizer build (KV_SANITIZE) makes and runs: those that feed parsers malformed
# input, drive the terminal, the store and streaming replies, and close views while work is running.
set(KV_CRASH_GUARD_TESTS
  # parsers
  client_tst_stream_decoding
  client_tst_connection_failures
  client_tst_tool_records
  companion_tst_control_records
  agents_tst_agent_records
  formats_tst_text_extract
  formats_tst_markdown_blocks
  transcript_tst_markdown_document
  transcript_tst_syntax_highlighter
  test_runner_tst_test_report_parsers
  git_tst_git_output
  docker_tst_docker_output
  db_tst_sql_guard
  tools_tst_readable_text
  tools_tst_output_trimmer
  web_tst_url_safety
  platform_tst_secret_service_read_service
  # the terminal
  terminal_tst_terminal_buffer
  terminal_tst_terminal_links
  terminal_tst_terminal_session
  terminal_tst_terminal_pane_gui
  # the store
  data_tst_app_database
  data_tst_store_journal
  data_tst_schema
  data_tst_records
  # streaming and stopping
  client_tst_stream_cancel
  engine_tst_chat_reply_service
  engine_tst_stop_signal
  companion_tst_control_client
  agents_tst_agent_runner_service
  # views closed mid-operation
  ui_tst_dialog_host_gui
  compaction_tst_context_dialog_gui
  server_tst_server_dialogs_gui
  tools_tst_permission_prompts_gui
  shell_tst_connection_switch_service
)
