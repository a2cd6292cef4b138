// This folder's sources are added as its pieces land.
