TargetVersion 3.3.0.5
Component firstPatchVersion 1.2 notes 
Language deDE