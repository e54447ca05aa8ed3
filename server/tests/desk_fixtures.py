"""A caption template that fills every field the desk writes, with variables and a shortcut among
them: the desk's tests and its benchmarks use the same one."""

SHORTCUTS = {"jd": "Jane Doe"}
TEMPLATE = {
    "creator": "=jd", "creator_job_title": "Staff photographer", "credit": "Korvane Agency",
    "copyright": "© {year} Jane Doe", "source": "{source} {camera}",
    "headline": "Final on {date}", "description_writer": "JD",
    "description": "Shot at {time} on {camera} #{serial}, frame {seq:4} ({filename})",
    "keywords": "sport; {camera}; final", "sublocation": "Stade Nord", "city": "Lyon",
    "state": "Rhône", "country": "France", "country_code": "FRA", "event": "Cup final",
    "job_id": "JOB-{date}", "instructions": "Embargo 18:00", "rights_usage": "Editorial use only",
}
