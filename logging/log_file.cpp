// Log file.
