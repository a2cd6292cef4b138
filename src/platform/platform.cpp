// The seams' shared pieces live here as they are added.
