"""Market-data layer: calendars, daily returns, index weights, industries, instruments and
bond data, read from the market that the data client ``tivorac`` currently serves."""
