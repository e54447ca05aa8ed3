"""The FTP receiver: cameras on the network send each shot to the studio as it is taken.

Modules:
  service    the receiver inside the studio server: its settings, routes and supervisor;
             install(studio) plugs it in
  receiver   the receiver itself, a program of its own (pyftpdlib) writing event lines
  dropbox    each login's write-only view of its own uploads, and the file operations on it
  inbox      uploads kept unnamed until whole, made durable in batches, then linked
  names      camera file names made safe and numbered, as camera-agent does
  security   logins, password hashes, lock-outs of guessing addresses, the TLS certificate

Importing the package loads none of them: the server never needs pyftpdlib, and the receiver's
process needs nothing of the server.
"""
