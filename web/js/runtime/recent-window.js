// Remembering "the most recent N" of something. The cascade keeps keys and candidates to tell a
// new sentence from one already handled; those that matter are the last few dozen, and keeping all
// of them would make each sentence of a long day cost more than the one before.

// Adds `value` to the insertion-ordered `set` and forgets the oldest entries beyond `limit`.
export function rememberRecent(set, value, limit) {
  set.delete(value);
  set.add(value);
  for (const oldest of set) {
    if (set.size <= limit) break;
    set.delete(oldest);
  }
}

// Forgets the oldest entries of the insertion-ordered `map` beyond `limit`.
export function keepRecentEntries(map, limit) {
  for (const oldest of map.keys()) {
    if (map.size <= limit) break;
    map.delete(oldest);
  }
}

// Appends `value` to `list` and drops the oldest values beyond `limit`.
export function pushRecent(list, value, limit) {
  list.push(value);
  if (list.length > limit) list.splice(0, list.length - limit);
}
