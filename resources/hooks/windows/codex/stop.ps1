# Codex stop: nothing to do on Windows.
exit 0
