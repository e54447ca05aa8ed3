"""The fields a caption template fills: one table from each field to where it is written.

Every field goes into XMP (what current tools read first) and, where IIM has a dataset for it,
into the IIM block that picture desks still read. IIM datasets have byte limits; each field says
what happens to a longer value: CUT writes the XMP whole and the IIM value cut at a character's
end (the build says which field was cut), REFUSE refuses the photo's copy with a message naming
the field (a cut keyword or country code would be another keyword or another country).
Pure data, usable from any thread.
"""

from __future__ import annotations

from dataclasses import dataclass

# How the XMP property holds its value.
TEXT = "text"  # one string
LANG_ALT = "lang_alt"  # one string per language; we write the default language
BAG = "bag"  # an unordered list
SEQ = "seq"  # an ordered list

CUT = "cut"
REFUSE = "refuse"


@dataclass(frozen=True)
class Field:
    key: str  # as the page, the store and the preview name it
    label: str  # as a photographer knows it, for messages
    xmp: str  # the exiv2 key of the XMP property
    xmp_kind: str
    iim: str | None  # the exiv2 key of the IIM dataset; None when IIM has none
    iim_bytes: int = 0
    over_limit: str = CUT
    multiple: bool = False  # a list of values (keywords), one IIM dataset each


FIELDS = (
    Field("creator", "Creator", "Xmp.dc.creator", SEQ, "Iptc.Application2.Byline", 32),
    Field("creator_job_title", "Creator's job title", "Xmp.photoshop.AuthorsPosition", TEXT,
          "Iptc.Application2.BylineTitle", 32),
    Field("credit", "Credit line", "Xmp.photoshop.Credit", TEXT, "Iptc.Application2.Credit", 32),
    Field("copyright", "Copyright notice", "Xmp.dc.rights", LANG_ALT,
          "Iptc.Application2.Copyright", 128),
    Field("source", "Source", "Xmp.photoshop.Source", TEXT, "Iptc.Application2.Source", 32),
    Field("headline", "Headline", "Xmp.photoshop.Headline", TEXT, "Iptc.Application2.Headline",
          256),
    Field("description", "Description", "Xmp.dc.description", LANG_ALT,
          "Iptc.Application2.Caption", 2000),
    Field("description_writer", "Description writer", "Xmp.photoshop.CaptionWriter", TEXT,
          "Iptc.Application2.Writer", 32),
    Field("keywords", "Keywords", "Xmp.dc.subject", BAG, "Iptc.Application2.Keywords", 64,
          REFUSE, multiple=True),
    Field("sublocation", "Sublocation", "Xmp.iptc.Location", TEXT,
          "Iptc.Application2.SubLocation", 32),
    Field("city", "City", "Xmp.photoshop.City", TEXT, "Iptc.Application2.City", 32),
    Field("state", "Province/State", "Xmp.photoshop.State", TEXT,
          "Iptc.Application2.ProvinceState", 32),
    Field("country", "Country", "Xmp.photoshop.Country", TEXT, "Iptc.Application2.CountryName",
          64),
    Field("country_code", "Country code", "Xmp.iptc.CountryCode", TEXT,
          "Iptc.Application2.CountryCode", 3, REFUSE),
    Field("event", "Event", "Xmp.iptcExt.Event", LANG_ALT, None),
    Field("job_id", "Job ID", "Xmp.photoshop.TransmissionReference", TEXT,
          "Iptc.Application2.TransmissionReference", 32),
    Field("instructions", "Instructions", "Xmp.photoshop.Instructions", TEXT,
          "Iptc.Application2.SpecialInstructions", 256),
    Field("rights_usage", "Rights usage terms", "Xmp.xmpRights.UsageTerms", LANG_ALT, None),
)
BY_KEY = {field.key: field for field in FIELDS}

# The per-photo texts the gallery keeps, and the fields they stand in for.
OVERRIDDEN_BY = {"caption": "description", "headline": "headline"}

# The rating written into XMP (xmp:Rating): 0-5 stars, -1 for a reject.
RATING_TAG = "Xmp.xmp.Rating"
# IIM's coded character set (1:90): ESC % G says the datasets hold UTF-8.
IIM_CHARSET_TAG = "Iptc.Envelope.CharacterSet"
IIM_UTF8 = "\x1b%G"


def describe() -> list[dict]:
    """The table as the page shows it."""
    return [{"key": field.key, "label": field.label, "iim_bytes": field.iim_bytes or None,
             "over_limit": field.over_limit if field.iim else None,
             "multiple": field.multiple} for field in FIELDS]
