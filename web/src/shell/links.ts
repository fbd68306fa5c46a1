// The maker's community pages, opened from the footer. The addresses belong to the maker and are
// filled in at release; until then they point at a reserved name that resolves nowhere. Each label is
// the button's name, so no two are alike.
const kCommunityBase = 'https://community.tessaly.invalid';

export const communityLinks = [
  { key: 'chat', label: 'Chat server', url: `${kCommunityBase}/chat` },
  { key: 'microblog-1', label: 'First microblog', url: `${kCommunityBase}/microblog` },
  { key: 'microblog-2', label: 'Second microblog', url: `${kCommunityBase}/microblog-2` },
  { key: 'forum', label: 'Forum', url: `${kCommunityBase}/forum` },
  { key: 'source', label: 'Source code', url: `${kCommunityBase}/source` },
] as const;

/** The maker's web site; the Update dialog opens its download page. */
export const kMakerSite = 'https://tessaly.invalid';
export const kDownloadUrl = `${kMakerSite}/site/tessaly/download`;

export const kFooterNotice = 'Settings are saved as you change them.';
