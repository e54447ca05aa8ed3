"""The picture desk: what is written into the copies the studio sends, and what they are named.

Modules:
  fields     the caption fields: where each goes in XMP and IIM, and IIM's byte limits
  template   caption templates: the variable syntax, shortcuts, checks, filling one photo
  exiv2      exiv2 through gexiv2, loaded once; a photo's capture facts from its EXIF
  embed      captioned copies in a private staging folder: a JPEG's metadata rewritten, a
             sidecar beside anything else, each file's SHA-256
  paths      path templates: where a photo goes inside a destination, reduced to safe names
  store      templates, the active one and the shortcut table, in SQLite
  service    the desk inside the server: its routes, added by install(studio)
  delivery   the desk inside the uploader: what each destination embeds, what it names copies,
             which photos it takes (all, picks, at least N stars), the record of deliveries
  report     the delivery report (JSON, CSV) and sending a copy again; install(studio) wires
             the uploader, the marks and the desk together once all three run

Everything that fills or builds takes a photo's path, its facts (template.PhotoFacts: day, name,
source, camera, landing time, number of the day, and what its EXIF says) and the gallery's
per-photo overrides as a dict ({"caption", "headline", "rating", "flag"}), so the uploader can
call it for each destination: CaptionTemplate.fill -> Caption, Staging.build -> BuiltCopy (the
paths and SHA-256 of what to send), compile_path_template(...).fill -> the name to send it under.
"""
