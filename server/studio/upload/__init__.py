"""The auto uploader: every photo that lands goes, verified, to each destination whose rules
take it.

Modules:
  service    the uploader inside the studio server: its routes, its photo and camera listeners,
             each camera's "safe to clear the card"; install(studio) plugs it in
  uploader   which destination takes which photo, and the worker threads that send them
  queue      the durable queue (SQLite)
  targets    folder destinations: copy, read back, check, link to a free name
  rclone     remote destinations through rclone's remote-control daemon
"""
